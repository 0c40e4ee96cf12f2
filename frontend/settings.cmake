# tolvern-settings, the desktop front-end, lives in settings/ beside the
# library it is built on.
add_subdirectory(settings)
