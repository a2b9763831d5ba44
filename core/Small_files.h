// Small_files
