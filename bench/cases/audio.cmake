# The audio benchmark program, run by bench/cases/audio.
pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
add_executable(audio_bench ${CMAKE_CURRENT_LIST_DIR}/audio_bench.cpp)
target_include_directories(audio_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/native/audio)
target_link_libraries(audio_bench PRIVATE qb_audio PkgConfig::PULSE_SIMPLE PkgConfig::PULSE)
target_compile_definitions(audio_bench PRIVATE QB_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
set_target_properties(audio_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
# The voice on the cable against the server's loopback (breaks counted sample by sample), run by bench/cases/voice.
add_executable(voice_bench ${CMAKE_CURRENT_LIST_DIR}/voice_bench.cpp)
target_include_directories(voice_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/native/audio)
target_link_libraries(voice_bench PRIVATE qb_audio PkgConfig::PULSE)
target_compile_definitions(voice_bench PRIVATE QB_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
set_target_properties(voice_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
