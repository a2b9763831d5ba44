# The sources of each layer, lowest first. Each layer is one library that
# links only the layers below it.

# The layer below everything: the only code that calls the operating system.
set(PXR_PLATFORM_SOURCES
  platform/Clock.cpp
  platform/Files.cpp
  platform/Main_loop.cpp
  platform/Ping.cpp
  platform/Platform_log.cpp
  platform/Serial_names.cpp
  platform/Stop_signals.cpp
  platform/Serial_port.cpp
  platform/System_layer.cpp
  platform/Tcp_client.cpp
  platform/Tcp_server.cpp
  platform/Time_record.cpp
  platform/Wake_signal.cpp
  platform/Worker_thread.cpp
)

# The concentrator core: settings, tables and state, stores and supervision,
# the window models, and the interfaces that the layers above register into.
set(PXR_CORE_SOURCES
  core/Settings_file.cpp
  core/Answer_line.cpp
  core/Serial_line_port.cpp
  core/Controller_silence.cpp
  core/Device_marks.cpp
  core/Form_model.cpp
  core/Windows.cpp
  core/Main_window.cpp
  core/Main_menu.cpp
  core/Hand_over.cpp
  core/Link_services.cpp
  core/Common.cpp
  core/Small_files.cpp
  core/Serial_tables.cpp
  core/Logs.cpp
  core/UI_terms.cpp
  core/Stand_in.cpp
  core/Globals.cpp
  core/Threads.cpp
  core/Shutdown.cpp
  core/Power_fail.cpp
  core/Reload.cpp
  core/Start_up.cpp
  core/Gen_interrogation.cpp
  core/Config_store.cpp
  core/Config_schema.cpp
  core/Paradox_import.cpp
  core/Channel_table.cpp
  core/Table_fields.cpp
  core/Controller_table.cpp
  core/Object_table.cpp
  core/Code_tables.cpp
  core/Control_authority.cpp
  core/Upper_channel_table.cpp
  core/Object_persistence.cpp
  core/Event_ring.cpp
  core/Object_updates.cpp
  core/Ralvo_images.cpp
  core/Ticks.cpp
  core/Tool_hand_over.cpp
)

# Protocol codecs that the controlled stations and the master share.
set(PXR_CODEC_SOURCES
  codec/FT12.cpp
  codec/Hayes.cpp
  codec/IEC104_apci.cpp
)

# Upper-level links.
set(PXR_UPPER_SOURCES
  upper/Server_link.cpp
  upper/Server_messages.cpp
  upper/IEC104_server.cpp
  upper/IEC_com.cpp
  upper/IEC_data.cpp
  upper/IEC101_link.cpp
  upper/GPRS_server.cpp
  upper/Upper_links.cpp
  upper/RLV_retr.cpp
  upper/Tcp_connection_table.cpp
)

# The IEC 60870-5 master.
set(PXR_IEC_MASTER_SOURCES
  iec_master/IEC_acq.cpp
  iec_master/IEC_line.cpp
  iec_master/IEC_frames.cpp
  iec_master/IEC_asdu.cpp
  iec_master/IEC_modem.cpp
  iec_master/IEC_104_client.cpp
  iec_master/IEC_network.cpp
  iec_master/IEC_gprs.cpp
  iec_master/IEC_tcp101.cpp
  iec_master/IEC_commands.cpp
)

# The frame of the field channel threads.
set(PXR_FIELD_SOURCES
  field/Field_thread.cpp
  field/Field_store.cpp
  field/RLV_acq.cpp
  # The Modbus channels.
  field/Modbus_frames.cpp
  field/Modbus_decode.cpp
  field/Modbus_acq.cpp
  # The IEC 62056-21 meters.
  field/Meter_parse.cpp
  field/Meter_acq.cpp
  # The OPC channel.
  field/opcua/Ua_binary.cpp
  field/opcua/Ua_client.cpp
  field/opcua/Ua_browse.cpp
  field/OPC_acq.cpp
  # The DNP3 channel and its master stack.
  field/dnp3/DNP3_link.cpp
  field/dnp3/DNP3_app.cpp
  field/dnp3/DNP3_master.cpp
  field/DNP_acq.cpp
  # The Courier-type channels.
  field/COUR_frames.cpp
  field/COUR_store.cpp
  field/COUR_acq.cpp
  # The station boards and the dial-out modem.
  field/Boards.cpp
  field/Board_N.cpp
  field/D_Out.cpp
)

# The program: the main window's logic (no display needed) ...
set(PXR_PROGRAM_SOURCES
  program/IEC_serv.cpp
  program/Shared_state.cpp
  program/Opc_browser.cpp
)
# ... and its Qt window with the program block.
set(PXR_VIEW_SOURCES
  program/Main_window_view.cpp
)

# The operator windows: their models (no display needed) ...
set(PXR_SCREENS_SOURCES
  screens/Screen.cpp
  screens/control.cpp
  screens/Show.cpp
  screens/Status.cpp
  screens/Status_U.cpp
  # The configuration editors and the CSV exchange.
  screens/Dialogs.cpp
  screens/Field_text.cpp
  screens/Table_editor.cpp
  screens/IEC_set.cpp
  screens/Obj_set.cpp
  screens/DbToExcel.cpp
  screens/Window_work.cpp
  screens/reset_c.cpp
  # The Ralvo views and the small dialogs of the main menu.
  screens/Show_rlv.cpp
  screens/Show_evn.cpp
  screens/Num_board.cpp
  screens/Restart_warning.cpp
  screens/About.cpp
)
# ... and the one Qt view that draws any of them.
set(PXR_SCREENS_VIEW_SOURCES
  screens/Screen_view.cpp
  # The editing grids' Qt side.
  screens/Grid_table_view.cpp
  # The string grids' Qt side.
  screens/String_grid_view.cpp
  # Qt's own messages on a station without a display.
  screens/Headless_messages.cpp
)

# The device configuration tools: the KV8 gateway's image, duplicate marks
# and transfer, and the services the IEC master reaches them through.
set(PXR_CONFIG_TOOLS_SOURCES
  config_tools/KV8_objects_dup.cpp
  config_tools/KV8_class.cpp
  config_tools/KV8_conf.cpp
  config_tools/Tool_services.cpp
  # The KV8 formula language and compiler.
  config_tools/KV8_formulas_calc.cpp
  config_tools/KV8_formulas_calc_final.cpp
  config_tools/KV8_formulas.cpp
  # The KV8 copy files.
  config_tools/KV8_open_save.cpp
)

# The command hand-over between command sources and the threads that carry
# commands out.
list(APPEND PXR_CORE_SOURCES core/Command_hand_over.cpp)

# The Ralvo RTU module's tables and parameter words, and the module and
# converter configuration windows.
list(APPEND PXR_CONFIG_TOOLS_SOURCES config_tools/Ralvo_module.cpp)
list(APPEND PXR_CONFIG_TOOLS_SOURCES config_tools/Module_backup.cpp)
list(APPEND PXR_CONFIG_TOOLS_SOURCES config_tools/Tool_transfer.cpp config_tools/Ralvo_config.cpp config_tools/DNP_conv_conf.cpp)
# The texts of a KV8 object record, shared by the Objects grid and the
# spreadsheet exchange.
list(APPEND PXR_CONFIG_TOOLS_SOURCES config_tools/KV8_rows.cpp)

# The KV8 spreadsheet exchange (.xlsx through libxlsxwriter and libzip), its
# progress window and the protocol help window.
list(APPEND PXR_CONFIG_TOOLS_SOURCES
  config_tools/Xlsx_workbook.cpp
  config_tools/KV8ToExcel.cpp
  config_tools/ExcelDialogKV8.cpp
  config_tools/ProtHelpForm.cpp
)
# The KV8 window: its frame and commands, its grids, their editing, and where
# it hands over to the spreadsheet exchange and the protocol help.
list(APPEND PXR_CONFIG_TOOLS_SOURCES config_tools/KV8_form.cpp config_tools/KV8_grids.cpp config_tools/KV8_edit.cpp
     config_tools/KV8_excel_start.cpp)
