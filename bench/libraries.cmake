# What the libraries in place of code of our own cost: nettle's SHA-256 for
# the authorization records' names, nlohmann-json for tolvernctl's --json
# (run on demand).
add_executable(libraries_bench libraries_bench.cc)
target_link_libraries(libraries_bench PRIVATE tolvern_sha256 tolvern_tolvernctl)
