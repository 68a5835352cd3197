#pragma once

#include <QString>

namespace nuvra {

// PocketSphinx is opened when a recognizer first needs it, not when the program starts: it brings BLAS,
// LAPACK and Fortran's runtime, for server mode too. The functions the program calls are forwarders, defined
// in SphinxLibraries.cpp, that open the library the first time one of them runs.

// Opens it now (once, from any thread). Empty on success, else what could not be opened: the first call into
// PocketSphinx then ends the program with that message (a broken installation).
QString openSphinx();

} // namespace nuvra
