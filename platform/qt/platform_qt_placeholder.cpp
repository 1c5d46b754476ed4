// Placeholder so the library builds before its first unit lands.
