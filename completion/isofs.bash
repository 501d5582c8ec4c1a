# bash completion for isofs: subcommands, their options, the names -o takes,
# files for IMAGE and directories where a directory is wanted.

# The readings (every one on by default; noNAME leaves one out, plain all).
_isofs_module_options="plain all joliet rrcontinue multiextent zisofs xarr rrtimes dates names links
    nojoliet norrcontinue nomultiextent nozisofs noxarr norrtimes nodates nonames nolinks udf iso9660"
# For images on web servers.
_isofs_http_options="timeout= retries= insecure cache="
# Which volume of an image, and its sectors.
_isofs_image_options="session= sbsector= noedc"
_isofs_mount_options="allow_other allow_root auto_unmount noauto_unmount uid= gid= mode= dmode= fsname= max_read=
    nosuid suid nodev dev noexec exec noatime atime sync async dirsync ro defaults noauto auto user
    users nouser nofail _netdev"

_isofs()
{
    local cur prev words cword
    _init_completion -n =, || return

    local global="--debug --module --cache -o --help"
    local subcommands="info ls stat cat readlink find extract verify mount umount help"
    local sub= i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        --module | --cache | -o) ((i++)) ;;
        -*) ;;
        *) sub=${words[i]}; break ;;
        esac
    done

    case $prev in
    --module)
        _filedir so
        return ;;
    --cache)
        _filedir -d
        return ;;
    -o)
        local names="$_isofs_module_options $_isofs_http_options $_isofs_image_options"
        [[ $sub == mount ]] && names="$names $_isofs_mount_options"
        local prefix=
        [[ $cur == *,* ]] && prefix=${cur%,*},
        COMPREPLY=($(compgen -P "$prefix" -W "$names" -- "${cur##*,}"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
        return ;;
    --map | --write-map)
        _filedir
        return ;;
    -C | --directory | --boot)
        _filedir -d
        return ;;
    --time-style)
        COMPREPLY=($(compgen -W "long-iso full-iso iso locale" -- "$cur"))
        return ;;
    --max-inodes | --exclude | --strip-components)
        return ;;
    esac

    if [[ -z $sub ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$global" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
        fi
        return
    fi

    local options=
    case $sub in
    info) options="--json" ;;
    ls) options="-l -a -R -1 -d -i -h -t -S -r --time-style --utc --json" ;;
    stat) options="-L --json" ;;
    find) options="--json" ;;
    extract) options="-C --directory --boot --progress --no-progress --same-owner --no-same-owner -v --verbose
        -q --quiet --overwrite -k --keep-old-files --keep --replace-duplicates --exclude --strip-components
        -n --dry-run -O --to-stdout" ;;
    verify) options="--json -q --quiet --all-blocks --map --write-map" ;;
    mount) options="-f --foreground -d --max-inodes" ;;
    help)
        COMPREPLY=($(compgen -W "${subcommands% help}" -- "$cur"))
        return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
        return
    fi

    # The positionals after the subcommand: IMAGE first, then what the
    # subcommand takes (a mount point for mount and umount).
    local args=0
    for ((i = i + 1; i < cword; i++)); do
        case ${words[i]} in
        --module | --cache | -o | -C | --directory | --boot | --time-style | --max-inodes | --exclude | \
            --strip-components) ((i++)) ;;
        -*) ;;
        *) ((args++)) ;;
        esac
    done
    if [[ $sub == umount ]] || [[ $sub == mount && $args -ge 1 ]]; then
        _filedir -d
    elif ((args == 0)); then
        _filedir
    fi
}
complete -F _isofs isofs
