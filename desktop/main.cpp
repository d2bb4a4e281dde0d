// klipso_desktop: the desktop application.
#include "desktop/desktop.hpp"

int main(int argc, char** argv) { return klipso_desktop::main(argc, argv); }
