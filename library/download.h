// The download cache of PDB entries: each entry's file fetched from the file
// server into CACHE/ab/1ABC.cif.gz (ab: the middle two characters of the
// identifier, in lower case), several at once, checked whole before it is
// renamed into place, and reused by every later run. A run that is stopped
// leaves only whole files, so the next one goes on from there.
#pragma once

#include <string>
#include <vector>

#include "library/fetch.h"

struct DownloadOptions {
  std::string cache;                 // the cache's directory
  std::string url_pattern;           // {ID}, {id}: see entry_url
  int jobs = 4;                      // downloads at once
  FetchOptions fetch;
};

struct EntryFile {
  enum State { fetched, reused, failed };
  std::string id;
  std::string path;   // the file in the cache, when not failed
  State state = failed;
  std::string error;  // why it failed
};

// The default cache: $XDG_CACHE_HOME/rnalib/pdb, else ~/.cache/rnalib/pdb.
std::string default_cache_dir();

// Whether bytes hold a whole structure file: complete gzip (when compressed),
// then mmCIF that has atom sites or PDB text with ATOM records. "" when they
// do; else why not. *mmcif tells which of the two it is.
std::string check_structure_bytes(const std::string& bytes, bool* mmcif = nullptr);

// The file of each entry (valid identifiers, upper case), in the order given.
// Fatal when the cache cannot be made or opened.
std::vector<EntryFile> download_entries(const std::vector<std::string>& ids, const DownloadOptions& o);

// Removes the cache files in the making; safe in a signal handler.
void remove_download_temps();
