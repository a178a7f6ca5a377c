// File pickers and message boxes, shown without blocking the main loop; the answer is the reply.
#include <gtk/gtk.h>

#include <cctype>
#include <memory>

#include "plugins/args.hpp"
#include "plugins/plugins.hpp"
#include "shell/native.hpp"

namespace qrv::plugins {
namespace {

using shell::Invocation;
using json = shell::json;

GtkWindow* parent_for(const Invocation& inv) { return shell::dialog_parent(inv.window_label); }

// GTK's patterns are case-sensitive; pickers elsewhere are not, so "*.MP3" must show too.
std::string case_blind_pattern(const std::string& ext) {
  // Returned early because the loop below would turn it into "*.[*]", which matches only names
  // ending in a literal asterisk. A bare "*" also matches files with no extension.
  if (ext == "*") return "*";
  std::string pat = "*.";
  // Works byte by byte: "mp3" gives "*.[mM][pP]3". The bytes are unsigned because std::isalpha is
  // undefined for negative values, which the bytes of non-ASCII text could otherwise be.
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      pat += '[';
      pat += static_cast<char>(std::tolower(c));
      pat += static_cast<char>(std::toupper(c));
      pat += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Brackets make a wildcard character stand for itself, so "a?" gives "*.[aA][?]".
      pat += '[';
      pat += static_cast<char>(c);
      pat += ']';
    } else {
      pat += static_cast<char>(c);
    }
  }
  return pat;
}

// The one reply of a dialog: from its answer, or null if it goes away without one.
struct PendingDialog {
  Invocation inv;
  // Lets only the first answer through; the destructor also calls answer(), which then does
  // nothing if a response was already sent.
  bool replied = false;
  bool multiple = false;
  json unanswered = nullptr;  // the reply when the dialog goes away without an answer
  void answer(Result<json> r) {
    if (replied) return;
    replied = true;
    inv.reply(std::move(r));
  }
  ~PendingDialog() { answer(unanswered); }
};

// Hands `pending` to the dialog, which deletes it when it is finalised. That deletion sends the
// `unanswered` reply if no response came first, so nobody else may delete it.
void attach(GObject* dialog, PendingDialog* pending) {
  g_object_set_data_full(dialog, "qrv-pending", pending,
                         [](gpointer d) { delete static_cast<PendingDialog*>(d); });
}

PendingDialog* pending_of(gpointer dialog) {
  return static_cast<PendingDialog*>(g_object_get_data(G_OBJECT(dialog), "qrv-pending"));
}

void on_open_response(GtkNativeDialog* dialog, gint response, gpointer) {
  PendingDialog* pending = pending_of(dialog);
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    // The caller owns both the list and its strings: each name is copied and freed in the loop,
    // then the list itself.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    // Done before any reply, so the page learns of a path only after fs_scope_allow has been
    // called for it.
    for (const auto& path : paths) fs_scope_allow(path);
    // The reply's shape follows the request, not the number picked: with `multiple`, one file
    // still comes back as an array of one; without it, as a plain string. No path gives null, as
    // cancelling does.
    if (paths.empty()) {
      pending->answer(json(nullptr));
    } else if (pending->multiple) {
      json list = json::array();
      for (auto& path : paths) list.push_back(path);
      pending->answer(std::move(list));
    } else {
      pending->answer(json(paths.front()));
    }
  } else {
    pending->answer(json(nullptr));
  }
  // Kept last, because `dialog` and `pending` must not be used once this reference is given up.
  g_object_unref(dialog);  // the reference the open command took
}

// Arguments are all read before any GTK object is made, so each early error return has nothing to
// release. Once the chooser is shown, the reply is left to on_open_response or to the destruction
// of PendingDialog.
void open_dialog(Invocation inv) {
  auto a = detail::args(inv);
  auto title = a.opt_text("title");
  if (!title) return inv.reply(fail(title.error()));
  auto multiple = a.boolean_or("multiple", false);
  if (!multiple) return inv.reply(fail(multiple.error()));
  auto directory = a.boolean_or("directory", false);
  if (!directory) return inv.reply(fail(directory.error()));
  auto default_path = a.opt_text("defaultPath");
  if (!default_path) return inv.reply(fail(default_path.error()));
  auto filter_list = a.opt_list("filters");
  if (!filter_list) return inv.reply(fail(filter_list.error()));

  // Each filter is {name, extensions}; all are read before any GTK filter is made.
  std::vector<std::pair<std::string, std::vector<std::string>>> wanted_filters;
  if (*filter_list) {
    for (const auto& f : **filter_list) {
      if (!f.is_object())
        return inv.reply(fail(a.error("filters", invalid_type(f, "struct DialogFilter"))));
      // Reads the fields of one filter; its errors are wrapped by `a.error` so that they are
      // reported under the "filters" argument.
      ArgReader fr(f, a.command());
      auto name = fr.opt_text("name");
      if (!name) return inv.reply(fail(a.error("filters", name.error())));
      auto extensions = fr.text_list("extensions");
      if (!extensions) return inv.reply(fail(a.error("filters", extensions.error())));
      wanted_filters.emplace_back(name->value_or(""), std::move(*extensions));
    }
  }
  std::vector<GtkFileFilter*> filters;
  for (const auto& [name, extensions] : wanted_filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    // A file is shown if it matches any one of the filter's patterns.
    for (const auto& e : extensions) gtk_file_filter_add_pattern(filter, case_blind_pattern(e).c_str());
    filters.push_back(filter);
  }

  GtkFileChooserAction action =
      *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string heading = title->value_or(*directory ? "Open Folder" : "Open File");
  // A native chooser is not a widget and no parent container keeps it alive: the reference
  // returned here is ours, held until the response handler drops it.
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(heading.c_str(), parent_for(inv), action, "_Open", "_Cancel");
  auto* chooser_if = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(chooser_if, *multiple);
  // Restricts the choice to local files, so that the response handler can get a file name for what
  // was picked.
  gtk_file_chooser_set_local_only(chooser_if, TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The chooser takes over each new filter's floating reference, so the filters need no unref
  // here.
  for (auto* filter : filters) gtk_file_chooser_add_filter(chooser_if, filter);
  // An existing folder is opened; any other path is treated as a file to preselect. With
  // "/tmp/a.txt", where that is not a folder, the chooser goes to "/tmp" and selects "a.txt". An
  // empty path counts as none.
  if (*default_path && !(*default_path)->empty()) {
    if (g_file_test((*default_path)->c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser_if, (*default_path)->c_str());
    else
      gtk_file_chooser_set_filename(chooser_if, (*default_path)->c_str());
  }
  // `inv` is moved from here on, so parent_for(inv) has to come before this.
  auto* pending = new PendingDialog{std::move(inv)};
  pending->multiple = *multiple;
  attach(G_OBJECT(chooser), pending);
  g_signal_connect(chooser, "response", G_CALLBACK(on_open_response), nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void message_dialog(Invocation inv) {
  auto a = detail::args(inv);
  auto message = a.text("message");
  if (!message) return inv.reply(fail(message.error()));
  auto title = a.opt_text("title");
  if (!title) return inv.reply(fail(title.error()));
  auto kind = a.opt_text("kind");
  if (!kind) return inv.reply(fail(kind.error()));
  auto ok_label = a.opt_text("okLabel");
  if (!ok_label) return inv.reply(fail(ok_label.error()));
  auto cancel_label = a.opt_text("cancelLabel");
  if (!cancel_label) return inv.reply(fail(cancel_label.error()));

  // Stays in force for a missing `kind` and for any value other than the two below.
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (*kind == "warning") type = GTK_MESSAGE_WARNING;
  else if (*kind == "error") type = GTK_MESSAGE_ERROR;

  // "%s": the message is shown as text, never read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent_for(inv),
                                             GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", message->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title->value_or("").c_str());
  // Without a cancelLabel the box has just the OK button.
  if (*cancel_label)
    gtk_dialog_add_button(GTK_DIALOG(dialog), (*cancel_label)->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label->value_or("OK").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* pending = new PendingDialog{std::move(inv)};
  // Replaces the default null, so a box destroyed along with its parent window still answers with
  // one of the two strings the page can get from a response.
  pending->unanswered = "Cancel";
  attach(G_OBJECT(dialog), pending);
  // Any response but OK counts as "Cancel", including the delete event GTK sends when the box is
  // closed from its title bar or with Escape. The answer goes out before the destruction, whose
  // own attempt to answer then finds `replied` set.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                     pending_of(d)->answer(json(response == GTK_RESPONSE_OK ? "Ok" : "Cancel"));
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   nullptr);
  // Returns at once; the response handler does the rest from the main loop.
  gtk_widget_show_all(dialog);
}

}  // namespace

// Both handlers reply immediately only to bad arguments; otherwise they return with the dialog
// open and the reply still owed.
shell::Plugin dialog_plugin() {
  shell::Plugin p;
  p.area = "dialog";
  p.commands.emplace_back("open", open_dialog);
  p.commands.emplace_back("message", message_dialog);
  return p;
}

}  // namespace qrv::plugins
