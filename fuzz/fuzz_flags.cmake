# Compiler flags of the fuzz build (VADOZE_FUZZ=ON), included by the top-level
# CMakeLists.txt before the engine, so every engine library carries the
# fuzzer's coverage instrumentation and ASan+UBSan. The targets themselves link
# with -fsanitize=fuzzer (fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VADOZE_FUZZ needs clang (-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
endif()
if(VADOZE_SANITIZE)
  message(FATAL_ERROR "VADOZE_FUZZ brings its own sanitizers; leave VADOZE_SANITIZE off")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
  -fno-omit-frame-pointer -gline-tables-only)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 hides std::expected from clang 14; the shim supplies it there.
add_compile_options("SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/compat/expected_shim.h")
