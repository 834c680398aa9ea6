// Loaded by the library loader test; exports exactly one C function.
extern "C" __attribute__((visibility("default"))) int QuillmoorTestPluginAnswer()
{
    return 42;
}

// Built with hidden visibility: must not be found by name.
extern "C" int QuillmoorTestPluginHidden()
{
    return 7;
}
