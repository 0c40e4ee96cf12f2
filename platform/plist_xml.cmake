# XML property lists: reader (on pugixml) and writer.
if(TARGET pugixml::pugixml)
  set(_tolvern_pugixml pugixml::pugixml)
else()
  set(_tolvern_pugixml pugixml)
endif()
tolvern_library(tolvern_plist
  SOURCES plist_xml.cc
  DEPS tolvern_core ${_tolvern_pugixml})
tolvern_test(plist_xml_test SOURCES plist_xml_test.cc DEPS tolvern_plist)
