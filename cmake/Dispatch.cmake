# libdispatch and the blocks runtime, as two interface targets:
#   blocks    the -fblocks compile option (the hardware interface declares block types)
#   dispatch  blocks, plus libdispatch's and the blocks runtime's headers and libraries
# macOS has both in the system. Elsewhere, in this order: a system libdispatch that has what the
# code uses, then the copies that ship with the Swift toolchain (swiftc on PATH, then
# QC_SWIFT_ROOT). Sets QC_DISPATCH_FROM ("system" or "toolchain"), QC_DISPATCH_LIBRARIES (the
# two shared libraries) and QC_DISPATCH_ROOT (the toolchain's folder, when it came from there).
include(CheckCXXSourceCompiles)

add_library(blocks INTERFACE)
target_compile_options(blocks INTERFACE -fblocks)
add_library(dispatch INTERFACE)
target_link_libraries(dispatch INTERFACE blocks)
if(APPLE)
  set(QC_DISPATCH_FROM system)
  return()
endif()

set(QC_SWIFT_ROOT /opt/swift CACHE PATH "Swift toolchain folder, looked in when swiftc is not on PATH")

# Blocks first: neither libdispatch's interface nor this code compiles without them, and a
# compiler that lacks them would otherwise fail only at the first build step.
function(_qc_require_blocks)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)  # compile only: the runtime is not known yet
  set(CMAKE_REQUIRED_FLAGS -fblocks)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("int run(int (^block)(int)) { return block(1); }
int f() { return run(^(int x) { return x + 1; }); }" QC_CXX_HAS_BLOCKS)
  if(NOT QC_CXX_HAS_BLOCKS)
    message(FATAL_ERROR
      "The C++ compiler ${CMAKE_CXX_COMPILER} (${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}) cannot "
      "compile blocks (-fblocks), which libdispatch's interface and this code are written with. Use clang: "
      "the Swift toolchain's clang++ (picked by itself when CXX is not set), or a system clang 14 or later "
      "(Debian: apt-get install clang, then configure a fresh build folder with CXX=clang++).")
  endif()
endfunction()
_qc_require_blocks()

# Does this libdispatch have what the code uses? Compiled and linked once per set of paths.
function(_qc_dispatch_works result includes libraries)
  string(MD5 key "${CMAKE_CXX_COMPILER};${includes};${libraries}")
  set(CMAKE_REQUIRED_FLAGS -fblocks)
  set(CMAKE_REQUIRED_INCLUDES ${includes})
  set(CMAKE_REQUIRED_LIBRARIES ${libraries})
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
#include <Block.h>
#include <dispatch/dispatch.h>
#include <csignal>
int main() {
    dispatch_queue_t queue = dispatch_queue_create(
        "probe", dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, dispatch_qos_class_t(0x19), 0));
    dispatch_assert_queue_not(queue);
    dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGTERM, 0,
                                                      dispatch_get_main_queue());
    dispatch_source_set_event_handler(source, ^{ dispatch_source_cancel(source); });
    dispatch_block_t copy = Block_copy(^{});
    Block_release(copy);
    return queue && source ? 0 : 1;
}]] QC_DISPATCH_WORKS_${key})
  set(${result} ${QC_DISPATCH_WORKS_${key}} PARENT_SCOPE)
endfunction()

set(_qc_dispatch_notes "")
set(QC_DISPATCH_FROM "")

# 1. The system's (or one under CMAKE_PREFIX_PATH).
find_path(_qc_sys_dispatch_include dispatch/dispatch.h NO_CACHE)
find_path(_qc_sys_block_include Block.h NO_CACHE)
find_library(_qc_sys_dispatch dispatch NO_CACHE)
find_library(_qc_sys_blocks BlocksRuntime NO_CACHE)
if(_qc_sys_dispatch_include AND _qc_sys_dispatch)
  if(_qc_sys_block_include AND _qc_sys_blocks)
    _qc_dispatch_works(_qc_ok "${_qc_sys_dispatch_include};${_qc_sys_block_include}" "${_qc_sys_dispatch};${_qc_sys_blocks}")
    if(_qc_ok)
      set(QC_DISPATCH_FROM system)
      set(_qc_includes ${_qc_sys_dispatch_include} ${_qc_sys_block_include})
      set(QC_DISPATCH_LIBRARIES ${_qc_sys_dispatch} ${_qc_sys_blocks})
    else()
      string(APPEND _qc_dispatch_notes "\n  ${_qc_sys_dispatch} lacks dispatch_queue_attr_make_with_qos_class, "
             "dispatch_assert_queue_not or signal sources (or does not link); not used.")
    endif()
  else()
    string(APPEND _qc_dispatch_notes "\n  ${_qc_sys_dispatch} was found, but not the blocks runtime (Block.h, "
           "libBlocksRuntime.so; Debian: libblocksruntime-dev); not used.")
  endif()
endif()

# 2. The Swift toolchain's copies, found through swiftc itself.
if(NOT QC_DISPATCH_FROM)
  find_program(_qc_swiftc swiftc NO_CACHE)
  if(NOT _qc_swiftc)
    find_program(_qc_swiftc swiftc PATHS ${QC_SWIFT_ROOT}/usr/bin NO_DEFAULT_PATH NO_CACHE)
  endif()
  if(_qc_swiftc)
    execute_process(COMMAND ${_qc_swiftc} -print-target-info
                    OUTPUT_VARIABLE _qc_info RESULT_VARIABLE _qc_rc ERROR_QUIET)
    set(_qc_runtime "")
    set(_qc_resource "")
    if(_qc_rc EQUAL 0)
      string(JSON _qc_runtime ERROR_VARIABLE _qc_err GET "${_qc_info}" paths runtimeLibraryPaths 0)
      string(JSON _qc_resource ERROR_VARIABLE _qc_err GET "${_qc_info}" paths runtimeResourcePath)
    endif()
    set(_qc_dispatch "${_qc_runtime}/libdispatch.so")
    set(_qc_blocks "${_qc_runtime}/libBlocksRuntime.so")
    if(_qc_runtime AND EXISTS "${_qc_resource}/dispatch/dispatch.h" AND EXISTS "${_qc_resource}/Block/Block.h"
       AND EXISTS "${_qc_dispatch}" AND EXISTS "${_qc_blocks}")
      _qc_dispatch_works(_qc_ok "${_qc_resource};${_qc_resource}/Block" "${_qc_dispatch};${_qc_blocks}")
      if(_qc_ok)
        set(QC_DISPATCH_FROM toolchain)
        set(_qc_includes ${_qc_resource} ${_qc_resource}/Block)
        set(QC_DISPATCH_LIBRARIES ${_qc_dispatch} ${_qc_blocks})
        get_filename_component(QC_DISPATCH_ROOT "${_qc_runtime}/../../../.." REALPATH)
      else()
        string(APPEND _qc_dispatch_notes "\n  the libdispatch of ${_qc_swiftc} does not compile or link with "
               "${CMAKE_CXX_COMPILER}; not used.")
      endif()
    else()
      string(APPEND _qc_dispatch_notes "\n  ${_qc_swiftc} names no libdispatch (swiftc -print-target-info); not used.")
    endif()
  else()
    string(APPEND _qc_dispatch_notes "\n  no swiftc on PATH or in ${QC_SWIFT_ROOT}/usr/bin.")
  endif()
endif()

if(NOT QC_DISPATCH_FROM)
  message(FATAL_ERROR
    "libdispatch was not found.${_qc_dispatch_notes}\n"
    "Install one of:\n"
    "  - a system libdispatch with its headers (dispatch/dispatch.h, libdispatch.so) that has "
    "dispatch_queue_attr_make_with_qos_class, dispatch_assert_queue_not and signal sources, and the "
    "blocks runtime (Block.h, libBlocksRuntime.so; Debian: apt-get install libblocksruntime-dev); one "
    "outside the standard folders is found through -DCMAKE_PREFIX_PATH=<its prefix>;\n"
    "  - or the Swift toolchain for Linux, which brings both (about 3.3 GB unpacked): download the "
    "release for this distribution from https://www.swift.org/install/linux/ and unpack it so that "
    "swiftc is ${QC_SWIFT_ROOT}/usr/bin/swiftc, or put its usr/bin on PATH.")
endif()

target_include_directories(dispatch SYSTEM INTERFACE ${_qc_includes})
target_link_libraries(dispatch INTERFACE ${QC_DISPATCH_LIBRARIES})
if(QC_DISPATCH_FROM STREQUAL "toolchain")
  # Build-tree executables find them where they are; installed ones next to themselves
  # (Packaging.cmake).
  list(GET QC_DISPATCH_LIBRARIES 0 _qc_first)
  get_filename_component(QC_DISPATCH_LIBRARY_DIR ${_qc_first} DIRECTORY)
  target_link_options(dispatch INTERFACE "LINKER:-rpath,${QC_DISPATCH_LIBRARY_DIR}")
endif()
if(QC_SANITIZE MATCHES "thread")
  # The toolchain's ThreadSanitizer runtime holds interceptors that call into libdispatch and the
  # blocks runtime, so every executable built with it links both, the inspector (which uses
  # neither) too.
  target_link_libraries(blocks INTERFACE dispatch)
  link_libraries(dispatch)
endif()
list(GET QC_DISPATCH_LIBRARIES 0 _qc_first)
message(STATUS "libdispatch: ${_qc_first} (${QC_DISPATCH_FROM})")
if(_qc_dispatch_notes)
  message(STATUS "libdispatch candidates not used:${_qc_dispatch_notes}")
endif()
