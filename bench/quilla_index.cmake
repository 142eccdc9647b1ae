add_executable(quilla_index_bench ${CMAKE_CURRENT_SOURCE_DIR}/quilla_index_bench.cpp)
target_link_libraries(quilla_index_bench PRIVATE quilla_db quilla_engine RocksDB::rocksdb
                      Threads::Threads)
