// rnapredict's view.pml: a PyMOL script that finds the model files beside
// itself wherever PyMOL is started, loads the best models (the first shown,
// the others as objects to toggle, each superposed by the query on the first
// model of its chain) and keeps each model's binding residues as a
// selection. The best model of each chain has its query coloured by the
// binding probability in its B-factor column, with a key of the colours, its
// predicted residues as sticks and a selection, and the most probable of
// them labelled in the query's own numbering. It runs silently: its Python
// is one command of lines PyMOL does not echo. Every name reaches PyMOL only
// as an escaped Python bytes literal, so no file or residue name can become
// a command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct ViewResidue {
  std::string chain;  // as PyMOL reads it: column 22, "" when blank
  std::string resi;   // number and insertion code, "12A"
  std::string label;  // as the tables print it, "K12"
};

struct ViewModel {
  std::string file;           // beside the script
  std::string template_name;
  double energy = 0.0;
  std::vector<ViewResidue> binding;
  std::string object;     // PyMOL's name of it: letters, digits and '_' ("model_1")
  std::string reference;  // the object it is superposed on; "" for none
  bool by_probability = false;  // colour the query by its B-factor column
  // With by_probability: the predicted residues, most probable first; the
  // first of them are labelled.
  std::vector<ViewResidue> predicted;
};

// The predicted residues (their indices), most probable first, ties in the
// order given.
std::vector<size_t> most_probable(const std::vector<double>& probability, const std::vector<bool>& predicted);

// Text as a Python bytes literal holding exactly its bytes: b"..." with
// every byte but letters, digits and a few marks as \xNN.
std::string python_bytes(std::string_view s);

// The script. outdir is where the models were written, the place it looks
// second when PyMOL does not say where the script is; nlabels: how many of
// each chain's most probable predicted residues are labelled;
// low_confidence_cut: of a predicted model, the pLDDT cut below which its
// residues were written at occupancy 0 (0: an ordinary query, whose
// occupancies mean nothing here), shown apart and kept as a selection.
std::string view_script(const std::vector<ViewModel>& models, const std::string& outdir, size_t nlabels,
                        double low_confidence_cut = 0.0);
