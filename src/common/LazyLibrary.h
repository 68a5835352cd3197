#pragma once

#include <QByteArray>
#include <QString>

#include <initializer_list>
#include <mutex>
#include <vector>

namespace nuvra {

// Shared libraries opened the first time one of their functions runs, not when the program starts: the
// program's code calls forwarders (NUVRA_FORWARD) that stand in for the libraries' own functions.
class LazyLibrary
{
public:
    // The files, as the dynamic linker knows them, in the order they are opened.
    explicit LazyLibrary(std::initializer_list<QByteArray> files);

    // Opens them (once, from any thread; a second caller waits for the first). Empty on success, else what
    // could not be opened.
    QString open();
    // The address of one of their functions. A library that cannot be opened, or lacks the function, is a
    // broken installation: the program ends with what failed.
    void *function(const char *name);

private:
    std::vector<QByteArray> m_files;
    std::once_flag m_opened;
    std::vector<void *> m_handles;
    QString m_error;
};

} // namespace nuvra

// Defines the C function `name` (parameters and arguments in parentheses) as a forwarder to the one of that
// name in `library` (a LazyLibrary). Hidden: it stands in for the library's function in this program's code
// only, never in the libraries' calls among themselves, nor in a test that also links the library itself.
#define NUVRA_FORWARD(library, result, name, parameters, arguments)                                          \
    extern "C" __attribute__((visibility("hidden"))) result name parameters                                  \
    {                                                                                                        \
        static const auto real = reinterpret_cast<decltype(&name)>((library).function(#name));               \
        return real arguments;                                                                               \
    }
