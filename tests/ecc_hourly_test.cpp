// hourly ECC tests follow
