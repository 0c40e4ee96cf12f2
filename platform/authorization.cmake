# Authorization: token store, SHA-256, the Authorization API and its helper.
tolvern_library(tolvern_authorization
  SOURCES authorization.cc
  DEPS tolvern_core PkgConfig::SYSTEMD)
