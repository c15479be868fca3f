/* The GMime side of bench/compare.sh, doing what email_run does:
 *
 *   gmime_run decode MESSAGE DIR      parses the message file and writes every attachment,
 *                                     decoded, into DIR under its file name
 *   gmime_run compose ATTACHMENT OUT  builds a multipart/mixed message with a short text and
 *                                     the file as a base64 attachment and writes it to OUT
 */
#include <fcntl.h>
#include <gmime/gmime.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Decodes or composes one mail message with GMime, as the first argument selects. Decoding parses
   the message file, then walks its parts with a callback that saves each attachment. That callback
   gets its target directory and reports its failures through the two static variables here, so the
   directory must be set before the walk and the count read after it. Composing builds a tree of
   parts first and writes it out in one go at the end. */
static int failures;
static const char* save_dir;

/* Runs once for each part that the walk in decode visits. A part that cannot be saved only raises
   the failure count, so the walk goes on to the remaining attachments. */
static void save_part(GMimeObject* parent, GMimeObject* part, gpointer data) {
    (void)parent;
    (void)data;
    if (!GMIME_IS_PART(part) || !g_mime_part_is_attachment(GMIME_PART(part))) return;
    const char* name = g_mime_part_get_filename(GMIME_PART(part));
    /* A name with a slash could lead out of the target directory, so "a/b.txt" is saved as "part",
       just like an attachment without a name. */
    if (name == NULL || strchr(name, '/') != NULL) name = "part";
    char* path = g_build_filename(save_dir, name, NULL);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    g_free(path);
    if (fd < 0) {
        ++failures;
        return;
    }
    GMimeStream* out = g_mime_stream_fs_new(fd);
    /* The content is borrowed from the part, so only the output stream is released below. */
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (content == NULL || g_mime_data_wrapper_write_to_stream(content, out) < 0 ||
        g_mime_stream_flush(out) < 0)
        ++failures;
    /* The stream owns the descriptor, and dropping its last reference closes the file. */
    g_object_unref(out);
}

static int decode(const char* file, const char* dir) {
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    GMimeStream* stream = g_mime_stream_fs_new(fd);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    /* The parser holds its own reference to the stream, so this one can go. */
    g_object_unref(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, NULL);
    g_object_unref(parser);
    if (message == NULL) return 1;
    save_dir = dir;
    g_mime_message_foreach(message, save_part, NULL);
    g_object_unref(message);
    return failures == 0 ? 0 : 1;
}

static int compose(const char* file, const char* out_name) {
    GMimeMessage* message = g_mime_message_new(TRUE);
    g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_FROM, "Sender", "sender@tessel.test");
    g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_TO, NULL, "receiver@tessel.test");
    g_mime_message_set_subject(message, "Benchmark", NULL);

    GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
    GMimeTextPart* text = g_mime_text_part_new_with_subtype("plain");
    g_mime_text_part_set_text(text, "The file is attached.\r\n");
    g_mime_multipart_add(mixed, GMIME_OBJECT(text));
    g_object_unref(text);

    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    GMimeStream* in = g_mime_stream_fs_new(fd);
    /* DEFAULT marks the file's bytes as not encoded; the base64 encoding set on the part below is
       applied when the message is written. */
    GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(in, GMIME_CONTENT_ENCODING_DEFAULT);
    g_object_unref(in);
    GMimePart* attachment = g_mime_part_new_with_type("application", "octet-stream");
    g_mime_part_set_content(attachment, content);
    g_object_unref(content);
    g_mime_part_set_content_encoding(attachment, GMIME_CONTENT_ENCODING_BASE64);
    const char* slash = strrchr(file, '/');
    /* "/tmp/data.bin" gives "data.bin"; a path without a slash is used whole. */
    g_mime_part_set_filename(attachment, slash ? slash + 1 : file);
    g_mime_multipart_add(mixed, GMIME_OBJECT(attachment));
    g_object_unref(attachment);

    g_mime_message_set_mime_part(message, GMIME_OBJECT(mixed));
    g_object_unref(mixed);

    int out_fd = open(out_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0) return 1;
    GMimeStream* out = g_mime_stream_fs_new(out_fd);
    GMimeFormatOptions* format = g_mime_format_options_new();
    /* Ends the written lines with CRLF. */
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
    const int failed = g_mime_object_write_to_stream(GMIME_OBJECT(message), format, out) < 0 ||
                       g_mime_stream_flush(out) < 0;
    g_mime_format_options_free(format);
    g_object_unref(out);
    g_object_unref(message);
    return failed;
}

int main(int argc, char** argv) {
    g_mime_init();
    /* Stays 2 when the arguments match neither command; otherwise it becomes 0 for success or 1
       for failure. */
    int rc = 2;
    if (argc == 4 && strcmp(argv[1], "decode") == 0)
        rc = decode(argv[2], argv[3]);
    else if (argc == 4 && strcmp(argv[1], "compose") == 0)
        rc = compose(argv[2], argv[3]);
    else
        fprintf(stderr, "usage: gmime_run decode MESSAGE DIR | compose ATTACHMENT OUT\n");
    g_mime_shutdown();
    return rc;
}
