#include <cstdio>

int main()
{
    std::puts("quillond ver 1.0.0");
    return 0;
}
