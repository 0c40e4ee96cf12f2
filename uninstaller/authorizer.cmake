# ComOrvaneAuthorizer: the uninstaller's (and the front-end's) wrapper of one
# administrator authorization.
tolvern_library(tolvern_authorizer SOURCES authorizer.cc DEPS tolvern_authorization)

# Test program playing the front-end and the privileged child.
add_executable(authorizer_probe authorizer_probe_main.cc)
target_link_libraries(authorizer_probe PRIVATE tolvern_authorizer)

tolvern_test(authorizer_test SOURCES authorizer_test.cc
             DEPS tolvern_authorizer tolvern_token_store)
tolvern_test(authorization_polkit_test SOURCES authorization_polkit_test.cc
             DEPS tolvern_authorizer tolvern_token_store tolvern_polkit_fixture
             NEEDS authorize authorizer_probe LABELS integration TIMEOUT 300)
target_compile_definitions(authorization_polkit_test PRIVATE
  TOLVERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
