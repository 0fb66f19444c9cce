# PATH for testing what users get who install the wheel and have no compiler:
# a folder of links to every program on the current PATH but the compilers.
no_compiler_path() {
    local folder="$1" dir program name
    rm -rf "$folder"
    mkdir -p "$folder"
    local IFS=:
    for dir in $PATH; do
        [ -d "$dir" ] || continue
        for program in "$dir"/*; do
            name=${program##*/}
            case "$name" in
                cc|c++|cpp|c89|c99|gcc|g++|clang|clang++|zig|*-gcc|*-g++|*-gcc-[0-9]*|*-g++-[0-9]*|gcc-[0-9]*|g++-[0-9]*|clang-[0-9]*|clang++-[0-9]*|*-cc|*-c++) continue ;;
            esac
            [ -x "$program" ] && [ ! -d "$program" ] && [ ! -e "$folder/$name" ] && ln -s "$program" "$folder/$name"
        done
    done
    if PATH="$folder" command -v cc gcc c++ g++ clang clang++ >/dev/null 2>&1; then
        die "a compiler is still reachable on the test PATH ($folder)"
    fi
    echo "$folder"
}
