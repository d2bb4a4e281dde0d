// Runs the desktop's move-to-Trash hook on the file named by the first argument, in the
// interface language of KLIPSO_LANG, and prints "ok" or the hook's error text.
#include <cstdio>

#include "core/base/i18n.hpp"
#include "desktop/desktop.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    i18n::apply("", {});
    auto error = klipso_desktop::trash_file(argv[1]);
    std::printf("%s\n", error ? error->c_str() : "ok");
    return error ? 1 : 0;
}
