// UI_terms
