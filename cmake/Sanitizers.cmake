# NUVRA_SANITIZE builds everything (the program, the tests, the benchmarks) with a sanitizer:
#   address  AddressSanitizer + LeakSanitizer + UndefinedBehaviorSanitizer, any undefined behaviour is fatal
#   thread   ThreadSanitizer
# scripts/test --sanitize=<mode> sets it and exports the runtime options (scripts/sanitizers/).
include_guard(GLOBAL)

set(NUVRA_SANITIZE "" CACHE STRING "Sanitizer build: empty (none), address (with undefined) or thread")
set_property(CACHE NUVRA_SANITIZE PROPERTY STRINGS "" address thread)

if(NUVRA_SANITIZE STREQUAL "")
  return()
elseif(NUVRA_SANITIZE STREQUAL "address")
  # Without -fno-sanitize-recover UBSan only prints and the test would still pass.
  set(_nuvra_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(NUVRA_SANITIZE STREQUAL "thread")
  set(_nuvra_sanitize_flags -fsanitize=thread)
else()
  message(FATAL_ERROR "NUVRA_SANITIZE must be empty, address or thread, got '${NUVRA_SANITIZE}'")
endif()

# -O1 keeps the instrumented tests fast enough for their timeouts; frame pointers give whole stacks in reports.
add_compile_options(${_nuvra_sanitize_flags} -fno-omit-frame-pointer -O1)
add_link_options(${_nuvra_sanitize_flags})
message(STATUS "Sanitizer: ${NUVRA_SANITIZE}")
