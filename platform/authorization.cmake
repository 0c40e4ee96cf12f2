# Authorization: SHA-256, the root-only token store, the Authorization API
# and its set-user-ID helper "authorize".
# nettle's static library (nettle-dev): the set-user-ID programs get no new
# shared library to load.
find_library(NETTLE_STATIC_LIBRARY NAMES libnettle.a REQUIRED)
tolvern_library(tolvern_sha256 SOURCES sha256.cc DEPS ${NETTLE_STATIC_LIBRARY})
tolvern_library(tolvern_token_store
  SOURCES token_store.cc
  DEPS tolvern_core tolvern_sha256)
tolvern_library(tolvern_authorize_helper
  SOURCES authorize_helper.cc
  DEPS tolvern_core tolvern_token_store PkgConfig::SYSTEMD)
tolvern_library(tolvern_authorization
  SOURCES authorization.cc
  DEPS tolvern_core tolvern_token_store)

# Installed set-user-ID root as /usr/libexec/tolvern/authorize. Like the
# tool, it carries its own C++ runtime.
add_executable(authorize authorize_helper_main.cc)
target_link_libraries(authorize PRIVATE tolvern_authorize_helper)
target_link_options(authorize PRIVATE -static-libstdc++ -static-libgcc)

tolvern_test(sha256_test SOURCES sha256_test.cc DEPS tolvern_sha256)
tolvern_test(token_store_test SOURCES token_store_test.cc DEPS tolvern_token_store)
tolvern_test(authorization_test SOURCES authorization_test.cc DEPS tolvern_authorization)
tolvern_test(authorize_helper_test SOURCES authorize_helper_test.cc
             DEPS tolvern_authorize_helper tolvern_token_store tolvern_polkit_fixture
             NEEDS authorize LABELS integration TIMEOUT 300)
target_compile_definitions(authorize_helper_test PRIVATE
  TOLVERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
tolvern_test(setuid_libraries_test SOURCES setuid_libraries_test.cc NEEDS TolvernTool authorize)
