# The product on macOS: process control plus the Core Audio back end, carrying its property
# list in __TEXT,__info_plist so that the system can name it and show the capture usage text.
# Architecture and deployment target are set before project() in the top-level file.
enable_language(OBJCXX)

set(QC_INFO_PLIST ${CMAKE_CURRENT_LIST_DIR}/Info.plist)

add_library(quillcast-coreaudio STATIC src/hardware/CoreAudioBackend.mm)
target_link_libraries(quillcast-coreaudio PUBLIC
  quillcast-core
  "-framework CoreAudio"
  "-framework CoreFoundation"
  "-framework Foundation")
# ARC for the Objective-C++ back end only; blocks come with the dispatch target.
target_compile_options(quillcast-coreaudio PRIVATE -fobjc-arc)

add_executable(quillcast-capture src/main.cpp)
target_link_libraries(quillcast-capture PRIVATE quillcast-coreaudio)
# The LINKER: spelling is expected to reach ld as -sectcreate __TEXT __info_plist <file>
# (unconfirmed); `otool -s __TEXT __info_plist quillcast-capture` shows whether it did.
target_link_options(quillcast-capture PRIVATE "LINKER:-sectcreate,__TEXT,__info_plist,${QC_INFO_PLIST}")
set_target_properties(quillcast-capture PROPERTIES
  LINK_DEPENDS ${QC_INFO_PLIST}
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
