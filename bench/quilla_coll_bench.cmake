add_executable(quilla_coll_bench ${CMAKE_CURRENT_SOURCE_DIR}/quilla_coll_bench.cpp)
target_link_libraries(quilla_coll_bench PRIVATE quilla_db quilla_engine logweave RocksDB::rocksdb
                      Threads::Threads)
