add_executable(quilla_engine_bench ${CMAKE_CURRENT_SOURCE_DIR}/quilla_engine_bench.cpp)
target_link_libraries(quilla_engine_bench PRIVATE quilla_engine RocksDB::rocksdb Threads::Threads)
