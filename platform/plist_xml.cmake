# XML property lists: reader (on pugixml) and writer.
# The static library keeps the shared libstdc++ out of the set-user-ID tool,
# which links the C++ runtime statically for its start-up time.
if(TARGET pugixml::static)
  set(_tolvern_pugixml pugixml::static)
elseif(TARGET pugixml::pugixml)
  set(_tolvern_pugixml pugixml::pugixml)
else()
  set(_tolvern_pugixml pugixml)
endif()
tolvern_library(tolvern_plist
  SOURCES plist_xml.cc
  DEPS tolvern_core ${_tolvern_pugixml})
tolvern_test(plist_xml_test SOURCES plist_xml_test.cc DEPS tolvern_plist)
