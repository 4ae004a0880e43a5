# The fuzz harnesses as libraries, linked by the libFuzzer targets (fuzz/CMakeLists.txt) and by
# the ordinary tests, which replay the seed corpus and the crash cases kept in fuzz/regressions.
if(NOT TARGET glim_mexhost)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/mexhost ${PROJECT_BINARY_DIR}/tests/mexhost)
endif()
if(NOT TARGET glim_fuzz_harness_glim_c)
    add_library(glim_fuzz_harness_glim_c STATIC ${PROJECT_SOURCE_DIR}/fuzz/glim_c_input.cpp)
    target_include_directories(glim_fuzz_harness_glim_c PUBLIC ${PROJECT_SOURCE_DIR}/fuzz)
    target_link_libraries(glim_fuzz_harness_glim_c PUBLIC glim_mexhost_glim_c)

    add_library(glim_fuzz_harness_image STATIC ${PROJECT_SOURCE_DIR}/fuzz/image_input.cpp)
    target_include_directories(glim_fuzz_harness_image PUBLIC ${PROJECT_SOURCE_DIR}/fuzz)
    target_link_libraries(glim_fuzz_harness_image PUBLIC glim_io)

    add_library(glim_fuzz_harness_filter_description STATIC
                ${PROJECT_SOURCE_DIR}/fuzz/filter_description_input.cpp)
    target_include_directories(glim_fuzz_harness_filter_description PUBLIC ${PROJECT_SOURCE_DIR}/fuzz)
    target_link_libraries(glim_fuzz_harness_filter_description PUBLIC glim_restore glim_native)
endif()
