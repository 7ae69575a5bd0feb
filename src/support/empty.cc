// Keeps module libraries that are still being filled in linkable.
