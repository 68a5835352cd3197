#pragma once

namespace nuvra {

// OpenBLAS is opened on first use, not when the program starts: it starts a thread per core as it loads,
// which a program that records in server mode only should not carry. The functions the engine calls are
// forwarders, defined in BlasLibrary.cpp, that open the library the first time one of them runs; a broken
// installation ends the program then, with what failed.

} // namespace nuvra
