// Fuzzes the INI reader of SimpleDOM.
#include "tests/fuzz/simple_dom_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return simple_dom_fuzz::run(data, size, keltan::SimpleDOM::INI);
}
