# The database server over loopback TLS with 16 concurrent clients, beside
# PostgreSQL doing the same point reads and writes of JSONB rows (libpq; the
# PostgreSQL side runs when KX_BENCH_PG names a server, see
# quillad_vs_postgres.sh, which starts one).
if(TARGET quillasrv_server AND TARGET quillasrv_client)
  add_executable(quillasrv_server_bench ${CMAKE_CURRENT_SOURCE_DIR}/quillasrv_server_bench.cpp)
  target_link_libraries(quillasrv_server_bench PRIVATE quillasrv_server quillasrv_client)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(KX_LIBPQ QUIET IMPORTED_TARGET libpq)
  endif()
  if(KX_LIBPQ_FOUND)
    target_link_libraries(quillasrv_server_bench PRIVATE PkgConfig::KX_LIBPQ)
    target_compile_definitions(quillasrv_server_bench PRIVATE KX_HAVE_LIBPQ=1)
  else()
    message(STATUS "quillasrv_server_bench: libpq not found, the PostgreSQL side is left out")
  endif()
endif()
