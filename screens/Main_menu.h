// Main_menu
