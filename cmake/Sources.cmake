set(PXR_PLATFORM_SOURCES
  platform/Clock.cpp
  platform/Files.cpp
  platform/Main_loop.cpp
  platform/Platform_log.cpp
  platform/Serial_names.cpp
  platform/System_layer.cpp
  platform/Time_record.cpp
  platform/Worker_thread.cpp
)
set(PXR_CORE_SOURCES
  core/Settings_file.cpp
)
set(PXR_VIEW_SOURCES
)
list(APPEND PXR_CORE_SOURCES
  screens/Form_model.cpp
  screens/Windows.cpp
)
list(APPEND PXR_CORE_SOURCES
  core/Common.cpp
  core/Small_files.cpp
  core/Serial_tables.cpp
  core/Logs.cpp
  core/UI_terms.cpp
  screens/Main_menu.cpp
)
