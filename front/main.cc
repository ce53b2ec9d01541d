// zelfs2: shows a bucket of the zel object-storage service as a local directory.
#include <cstdio>
#include <cstring>

namespace {

int print_usage(FILE* out) {
    fprintf(out,
            "Usage: zelfs2 -v\n"
            "  -v   print the version\n");
    return out == stdout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (!strcmp(argv[1], "-v") || !strcmp(argv[1], "--version"))) {
        printf("zelfs2 version %s\n", ZELFS_VERSION);
        return 0;
    }
    if (argc == 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) return print_usage(stdout);
    return print_usage(stderr);
}
