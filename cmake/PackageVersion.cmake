# The package's version, which rises with every commit so that installing a newer build over an
# older one upgrades it (dpkg and apt compare versions; an equal one is "already the newest").
#
#   quarno_package_version(<variable> <source dir> <base version>)
#
# sets <variable> to one of, by what the source tree knows of its history:
#
#   <base>+git<N>.<hash>        a git checkout with its whole history: N commits since the tag
#                               v<base> (or since the first commit when there is no such tag),
#                               hash the commit's short name; e.g. 1.0.0+git223.27d95a3c
#   <base>~<date>.<time>.g<hash> a shallow clone, whose commit count is unknown: the commit's
#                               time (UTC) orders it; below every counted version of <base>
#   <base>~<date>.<time>        no git at all (an exported tree): SOURCE_DATE_EPOCH when set,
#                               else the newest time of the sources (an archive that git made
#                               keeps the commit's time)
#
# Every form is a valid Debian version and the forms compare among themselves as the commits
# follow each other: dpkg orders N numerically, and "~" before anything, so a build whose
# history is unknown never passes for newer than one whose history is known. Run as a script it
# prints the version of SOURCE_DIR (cmake -DSOURCE_DIR=... [-DBASE=1.0.0] -P PackageVersion.cmake).
#
# The inputs that change the answer (git's HEAD and the branch it names) are added to
# QUARNO_PACKAGE_VERSION_DEPENDS, for CMAKE_CONFIGURE_DEPENDS: a commit reconfigures the next
# build.

function(quarno_package_version variable source_dir base)
  set(depends)
  set(version)
  find_program(QUARNO_GIT git)
  if(QUARNO_GIT)
    execute_process(COMMAND ${QUARNO_GIT} -C ${source_dir} rev-parse --show-toplevel --short=8 HEAD
                    OUTPUT_VARIABLE lines RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    set(failed 1)
  endif()
  if(NOT failed)
    string(REPLACE "\n" ";" lines "${lines}")
    list(GET lines 0 top)
    list(GET lines 1 hash)
  endif()
  # Only a checkout whose top is this source tree counts: a tree exported into another
  # repository's folder has no history of its own.
  if(NOT failed AND top AND source_dir)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${source_dir}" source_real)
    if(NOT top STREQUAL source_real)
      set(failed 1)
    endif()
  endif()
  if(NOT failed)
    foreach(name HEAD packed-refs)
      execute_process(COMMAND ${QUARNO_GIT} -C ${source_dir} rev-parse --path-format=absolute --git-path ${name}
                      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(EXISTS "${path}")
        list(APPEND depends ${path})
      endif()
    endforeach()
    execute_process(COMMAND ${QUARNO_GIT} -C ${source_dir} symbolic-ref -q HEAD
                    OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(branch)
      execute_process(COMMAND ${QUARNO_GIT} -C ${source_dir} rev-parse --path-format=absolute --git-path ${branch}
                      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(EXISTS "${path}")
        list(APPEND depends ${path})
      endif()
    endif()
    execute_process(COMMAND ${QUARNO_GIT} -C ${source_dir} rev-parse --is-shallow-repository
                    OUTPUT_VARIABLE shallow OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(shallow STREQUAL "false")
      set(range HEAD)
      execute_process(COMMAND ${QUARNO_GIT} -C ${source_dir} rev-parse -q --verify refs/tags/v${base}
                      RESULT_VARIABLE untagged OUTPUT_QUIET ERROR_QUIET)
      if(NOT untagged)
        set(range v${base}..HEAD)
      endif()
      execute_process(COMMAND ${QUARNO_GIT} -C ${source_dir} rev-list --count ${range}
                      OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      set(version ${base}+git${count}.${hash})
    else()
      execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                              ${QUARNO_GIT} -C ${source_dir} log -1 --format=%cd --date=format-local:%Y%m%d.%H%M%S
                      OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      set(version ${base}~${date}.g${hash})
    endif()
  else()
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
      set(newest $ENV{SOURCE_DATE_EPOCH})
    else()
      set(newest 0)
      file(GLOB_RECURSE sources LIST_DIRECTORIES false
           ${source_dir}/CMakeLists.txt ${source_dir}/cmake/* ${source_dir}/src/* ${source_dir}/tools/*
           ${source_dir}/packaging/* ${source_dir}/web/src/*)
      foreach(source IN LISTS sources)
        file(TIMESTAMP ${source} time "%s" UTC)
        if(time GREATER newest)
          set(newest ${time})
        endif()
      endforeach()
    endif()
    # The epoch as a date: string(TIMESTAMP) reads SOURCE_DATE_EPOCH, so it is set to the time
    # meant for the one call.
    set(had_epoch "$ENV{SOURCE_DATE_EPOCH}")
    set(ENV{SOURCE_DATE_EPOCH} ${newest})
    string(TIMESTAMP date "%Y%m%d.%H%M%S" UTC)
    if(had_epoch STREQUAL "")
      unset(ENV{SOURCE_DATE_EPOCH})
    else()
      set(ENV{SOURCE_DATE_EPOCH} ${had_epoch})
    endif()
    set(version ${base}~${date})
  endif()
  set(${variable} ${version} PARENT_SCOPE)
  set(QUARNO_PACKAGE_VERSION_DEPENDS ${depends} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED BASE)
    set(BASE 1.0.0)
  endif()
  quarno_package_version(version "${SOURCE_DIR}" ${BASE})
  message("${version}")
endif()
