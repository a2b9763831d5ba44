// Serial_tables
