# sv_folder_library(NAME [DEPS ...]): one static library of every *.cc in the calling folder except
# tests and fuzz targets, and one test executable per *_test.cc beside it. Each *_fuzz.cc is a
# libFuzzer target with SV_FUZZ, else a test replaying its seed corpus (tests/fuzz/replay_main.cc).
# A test executable links the folder's library, GoogleTest and TEST_DEPS. Tests named in
# TSAN_TESTS (base names without .cc) are labelled "tsan" and built by the target sv_tsan_tests,
# which the ThreadSanitizer flavour builds and runs alone.
function(sv_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_LABELS;TSAN_TESTS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz)\\.cc$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(SV_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
    foreach(fuzz_src ${fuzzers})
      get_filename_component(fuzz_name ${fuzz_src} NAME_WE)
      add_executable(${fuzz_name} ${fuzz_src})
      target_link_libraries(${fuzz_name} PRIVATE ${name})
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
    endforeach()
  endif()
  if(SV_BUILD_TESTS AND NOT SV_FUZZ)
    # Without libFuzzer, each fuzz target is a test that replays its seed corpus and then runs
    # random mutations of it for a few seconds, under the sanitizers of the build.
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
    foreach(fuzz_src ${fuzzers})
      get_filename_component(fuzz_name ${fuzz_src} NAME_WE)
      add_executable(${fuzz_name}_replay ${fuzz_src} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cc)
      target_link_libraries(${fuzz_name}_replay PRIVATE ${name})
      add_test(NAME fuzz_${fuzz_name}
        COMMAND ${fuzz_name}_replay ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${fuzz_name}
                ${SV_FUZZ_REPLAY_SECONDS})
      set_tests_properties(fuzz_${fuzz_name} PROPERTIES LABELS fuzz TIMEOUT 300
        ENVIRONMENT "ASAN_OPTIONS=handle_abort=1")
    endforeach()
  endif()
  if(SV_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
    foreach(test_src ${tests})
      get_filename_component(test_name ${test_src} NAME_WE)
      get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
      set(target ${folder}_${test_name})
      add_executable(${target} ${test_src})
      target_link_libraries(${target} PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      add_test(NAME ${target} COMMAND ${target})
      set(labels ${folder} ${ARG_TEST_LABELS})
      if(test_name IN_LIST ARG_TSAN_TESTS)
        list(APPEND labels tsan)
        add_dependencies(sv_tsan_tests ${target})
      endif()
      set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT 600
        ENVIRONMENT "SV_SOURCE_DIR=${CMAKE_SOURCE_DIR};SV_BINARY_DIR=${CMAKE_BINARY_DIR}")
      # A fresh build has no timings yet: the long tests start first so that they do not form
      # the tail of a parallel run.
      if(target IN_LIST SV_LONG_TESTS)
        set_tests_properties(${target} PROPERTIES COST 1000)
      endif()
    endforeach()
  endif()
endfunction()
