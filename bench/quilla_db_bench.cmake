add_executable(quilla_db_bench ${CMAKE_CURRENT_SOURCE_DIR}/quilla_db_bench.cpp)
target_link_libraries(quilla_db_bench PRIVATE quilla_db RocksDB::rocksdb Threads::Threads)
