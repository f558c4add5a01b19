// Gives the library a source of its own while src/ may still be empty.
