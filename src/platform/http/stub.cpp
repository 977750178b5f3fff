// Placeholder translation unit until the transport lands.
