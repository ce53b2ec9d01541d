#include "keltan/thread/thread.h"

namespace keltan {

thread_local thread* CURRENT = nullptr;

}  // namespace keltan
