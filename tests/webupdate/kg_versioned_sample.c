/* A program that carries a version note, for the file version checks. */
int main(void)
{
    return 0;
}
