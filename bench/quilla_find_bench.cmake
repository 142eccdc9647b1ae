find_package(SQLite3 REQUIRED)
add_executable(quilla_find_bench ${CMAKE_CURRENT_SOURCE_DIR}/quilla_find_bench.cpp)
target_link_libraries(quilla_find_bench PRIVATE quilla_db logweave platform SQLite::SQLite3)
