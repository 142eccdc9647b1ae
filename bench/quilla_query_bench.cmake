add_executable(quilla_query_bench ${CMAKE_CURRENT_SOURCE_DIR}/quilla_query_bench.cpp)
target_link_libraries(quilla_query_bench PRIVATE quilla_db platform benchmark::benchmark)
