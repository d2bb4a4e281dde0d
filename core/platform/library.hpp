// A shared library opened the first time it is needed rather than at program start. Every
// library a program links is loaded, with everything it links in turn, on every run however
// seldom it is used; the updater's two cost a quarter of each start of the command line.
#pragma once

namespace platform {

class Library {
public:
    // Opens the library by its file name (its soname). Throws std::runtime_error with the
    // loader's reason when it cannot be loaded.
    explicit Library(const char* soname);
    // The library is never unloaded: what it handed out may be in use until the process ends.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The named function, as the type of its declaration. Throws std::runtime_error when the
    // library has no such symbol.
    template <class Function>
    [[nodiscard]] Function function(const char* name) const {
        return reinterpret_cast<Function>(symbol(name));
    }

private:
    [[nodiscard]] void* symbol(const char* name) const;

    void* handle_ = nullptr;
};

// One member of a function table: the function `name` of the table's `library`, of the type its
// header declares. A header that renames its functions by a macro (ICU's "u_strToLower" is
// "u_strToLower_72") has the name looked up as renamed.
#define KLIPSO_LIBRARY_NAME(name) #name
#define KLIPSO_LIBRARY_FUNCTION(name) \
    decltype(&::name) name = library.function<decltype(&::name)>(KLIPSO_LIBRARY_NAME(name))

// The one table of a library's functions (a struct that holds its Library and looks up its
// members), made on first use; a load that failed is tried again by the next use.
template <class Table>
[[nodiscard]] const Table& loaded() {
    static const Table table;
    return table;
}

}  // namespace platform
