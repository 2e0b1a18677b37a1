namespace framework::net {}
