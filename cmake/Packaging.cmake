# The Debian package (scripts/package): the program, its menu entry, icon and software-centre description. Its
# dependencies are the packages of the shared libraries the program links (dpkg-shlibdeps) and of those it opens
# while it runs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nuvra-ia)
set(CPACK_PACKAGE_VENDOR "Nuvra IA")
set(CPACK_PACKAGE_CONTACT "Nuvra IA <suporte@nuvraia.com.br>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Meeting assistant: live transcript and minutes")
set(CPACK_PACKAGE_DESCRIPTION
    "Records your microphone and the computer's sound while a call runs in any program, shows the live transcript \
in a small floating panel, suggests what to say next and ends with the Nuvra IA service writing the minutes.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries the program opens while it runs are not linked, so dpkg-shlibdeps cannot see them: their
# packages are named here.
set(_opened_later_packages)
foreach(file IN LISTS NUVRA_OPENED_LATER)
  execute_process(COMMAND dpkg-query -S "${file}" OUTPUT_VARIABLE owner RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND owner MATCHES "^([^:, ]+)")
    list(APPEND _opened_later_packages "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _opened_later_packages)
# Qt loads its platform plugins too: without the X11 one (only a Recommends of libqt6gui6) the panel cannot show,
# on X11 or on Wayland, where the program asks for XWayland.
list(APPEND _opened_later_packages qt6-qpa-plugins)
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS ${_opened_later_packages})
# The tray icon needs no more than Qt; the Secret Service and the sound server are services of the desktop. Qt's
# Portuguese texts (the fields' context menus, --help) come with its translations.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gnome-keyring | kwalletmanager | keepassxc, pulseaudio | pipewire-pulse, qt6-translations-l10n | qttranslations6-l10n")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${NUVRA_SERVICE_URL})
# Packing builds nothing: scripts/package builds the program first (the development service, the tests and the
# benchmarks are not part of the package).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
