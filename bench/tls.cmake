add_executable(tls_bench ${CMAKE_CURRENT_SOURCE_DIR}/tls_bench.cpp)
target_link_libraries(tls_bench PRIVATE platform OpenSSL::SSL OpenSSL::Crypto)
