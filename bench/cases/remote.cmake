# LAN server of the phone remote (bench/cases/remote runs it).
add_executable(remote_bench ${CMAKE_CURRENT_LIST_DIR}/remote_bench.cpp)
target_link_libraries(remote_bench PRIVATE qb_remote)
target_include_directories(remote_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/native/remote)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(remote_bench PRIVATE -Wno-mismatched-new-delete)
endif()
set_target_properties(remote_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
