# Install rules and packages (cpack in the build folder: a .tar.gz, and a .deb where dpkg-shlibdeps
# can work out its dependencies).
#
# On Linux a libdispatch that came with the Swift toolchain is not on the machines the helper is
# shipped to, so the package carries it (and the blocks runtime it needs) in a library folder of
# its own, reached through an $ORIGIN-relative RUNPATH: the installed tree works from wherever it
# is unpacked. Shared, not static: the toolchain's ThreadSanitizer intercepts libdispatch calls
# by symbol, which a static copy defeats, and one way of linking serves every build: the package
# holds the executable the tests ran, with only its RUNPATH rewritten by install.
include(GNUInstallDirs)

set(QC_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/quillcast-capture)
set(QC_CARRIED_FILES "")  # what the package carries besides the two programs

set(_qc_programs quillcast-inspect)
if(TARGET quillcast-capture)
  list(PREPEND _qc_programs quillcast-capture)
endif()
install(TARGETS ${_qc_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT APPLE)
  # The build-tree RUNPATH is the one Dispatch.cmake gives; CMake's own would gain empty entries,
  # which the loader reads as the current folder (see below).
  set_target_properties(${_qc_programs} PROPERTIES SKIP_BUILD_RPATH ON)
endif()

if(NOT APPLE AND TARGET quillcast-capture)
  if(QC_DISPATCH_FROM STREQUAL "toolchain")
    install(FILES ${QC_DISPATCH_LIBRARIES} DESTINATION ${QC_PRIVATE_LIBDIR})
    set(QC_CARRIED_FILES ${QC_PRIVATE_LIBDIR}/libdispatch.so ${QC_PRIVATE_LIBDIR}/libBlocksRuntime.so)
    # Their licence (Apache 2.0), as the toolchain ships it, goes with them.
    set(_qc_license ${QC_DISPATCH_ROOT}/usr/share/swift/LICENSE.txt)
    if(EXISTS ${_qc_license})
      install(FILES ${_qc_license} DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME LICENSE.libdispatch.txt)
      list(APPEND QC_CARRIED_FILES ${CMAKE_INSTALL_DOCDIR}/LICENSE.libdispatch.txt)
    endif()
    # The toolchain's libdispatch.so finds libBlocksRuntime.so through its own RUNPATH, $ORIGIN.
    file(RELATIVE_PATH _qc_up ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/quillcast-capture)
    set(_qc_install_rpath "$ORIGIN/${_qc_up}")
    # The build tree's RUNPATH names the toolchain's folder and is rewritten in place on install,
    # so it must be at least as long as the installed one. CMake's own rewriting pads it with
    # empty entries, which the loader reads as the current folder; here it is padded instead with
    # a longer spelling of the same folder (dir/./.), and rewritten by the install step below.
    set(_qc_build_rpath ${QC_DISPATCH_LIBRARY_DIR})
    string(LENGTH "${_qc_install_rpath}" _qc_need)
    string(LENGTH "${_qc_build_rpath}" _qc_have)
    while(_qc_have LESS _qc_need)
      string(APPEND _qc_build_rpath "/.")
      math(EXPR _qc_have "${_qc_have} + 2")
    endwhile()
    target_link_options(quillcast-capture PRIVATE "LINKER:-rpath,${_qc_build_rpath}")
    install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quillcast-capture\"
                               NEW_RPATH \"\\$ORIGIN/${_qc_up}\")")
  endif()
endif()

set(CPACK_PACKAGE_NAME quillcast-capture)
set(CPACK_PACKAGE_VENDOR Quillcast)
set(CPACK_PACKAGE_CONTACT "Quillcast")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "quillcast-capture is the audio-capture helper of the Quillcast desktop application: it captures the mix "
  "of everything the computer plays on its default output device and streams it on standard output as "
  "binary PCM frames. quillcast-inspect shows what a frame stream carries.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES TRUE)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_GENERATOR TGZ)

find_program(QC_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND QC_DPKG_SHLIBDEPS)
  list(APPEND CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  # The Depends line comes from what the installed files link, library by library; the bundled
  # libraries are the package's own and depend on nothing outside it but the C and C++ runtimes.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
