// In-page reassembly of encrypted files. Not written yet.
