add_executable(kitbag_listeners_bench ${CMAKE_CURRENT_SOURCE_DIR}/kitbag_listeners_bench.cpp)
target_link_libraries(kitbag_listeners_bench PRIVATE kitbag platform OpenSSL::SSL OpenSSL::Crypto)
