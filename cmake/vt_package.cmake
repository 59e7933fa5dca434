# vt_package(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...] [TESTS ...] [TEST_DEPS ...] [TEST_LABELS ...])
# One static library per package (an interface library when it has no sources), and one test binary
# registered with CTest when the package has tests.
set(VT_WARNINGS -Wall -Wextra -Wpedantic)
# GCC 12 reports -Wrestrict on std::string's own copies at -O2 (a compiler false positive, fixed in GCC 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VT_WARNINGS -Wno-restrict)
endif()
# Developer builds skip listed files that do not exist yet (a package being written beside others);
# scripts/test builds strictly.
option(VT_STRICT_SOURCES "Fail on listed source files that do not exist" OFF)

function(_vt_existing out)
  set(kept)
  foreach(f ${ARGN})
    if(IS_ABSOLUTE "${f}")
      set(path "${f}")
    else()
      set(path "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
    endif()
    if(VT_STRICT_SOURCES OR EXISTS "${path}")
      list(APPEND kept "${f}")
    else()
      message(WARNING "vt_package: ${path} does not exist yet; skipped")
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

include(GoogleTest)

function(vt_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  _vt_existing(P_SOURCES ${P_SOURCES})
  _vt_existing(P_TESTS ${P_TESTS})
  if(P_SOURCES)
    add_library(${name} STATIC ${P_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${VT_WARNINGS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
  if(P_TESTS)
    add_executable(${name}_test ${P_TESTS})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_options(${name}_test PRIVATE ${VT_WARNINGS})
    # Each test case is a CTest test of its own ("<package>.<Suite>.<Case>"), so that CTest spreads a
    # long binary over the cores. The list is read when the tests run; a binary with no test adds none.
    set(_vt_labels "")
    if(P_TEST_LABELS)
      set(_vt_labels LABELS "${P_TEST_LABELS}")
    endif()
    gtest_discover_tests(${name}_test
      TEST_PREFIX "${name}."
      EXTRA_ARGS --gtest_brief=1
      DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT 600 ${_vt_labels})
  endif()
endfunction()

# vt_program(<name> SOURCES ... DEPS ...)
function(vt_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  target_compile_options(${name} PRIVATE ${VT_WARNINGS})
endfunction()

# Adds every immediate subdirectory that has a CMakeLists.txt, so new packages need no edit here.
macro(vt_add_subdirectories)
  file(GLOB _vt_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _vt_children)
  foreach(_vt_child ${_vt_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_vt_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_vt_child}/CMakeLists.txt)
      add_subdirectory(${_vt_child})
    endif()
  endforeach()
endmacro()

# vt_embed_directory(<target> <dir> <namespace> <function>)
# Adds to target a generated source whose function returns every file below dir as a webbundle::MapFS
# (cmake/vt_embed_dir.cmake), regenerated when a file below dir changes.
function(vt_embed_directory target dir namespace function)
  file(GLOB_RECURSE _vt_files CONFIGURE_DEPENDS "${dir}/*")
  set(_vt_cpp "${CMAKE_CURRENT_BINARY_DIR}/${function}_files.cpp")
  add_custom_command(
    OUTPUT "${_vt_cpp}"
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${_vt_cpp} -DNAMESPACE=${namespace} -DFUNCTION=${function}
      -P ${PROJECT_SOURCE_DIR}/cmake/vt_embed_dir.cmake
    DEPENDS ${_vt_files} ${PROJECT_SOURCE_DIR}/cmake/vt_embed_dir.cmake
    COMMENT "Embedding ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_vt_cpp}")
endfunction()
